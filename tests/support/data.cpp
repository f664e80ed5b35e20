#include "support/data.h"

#include <stdlib.h>
#include <string.h>

#include <string>

namespace posre_test {

bool SkipMissingData() {
  const char *v = getenv(kSkipMissingDataVariable);
  return v != nullptr && *v != '\0' && strcmp(v, "0") != 0;
}

std::filesystem::path SharedDataDir() {
#ifdef POSRE_SHARED_DIR
  if (std::string(POSRE_SHARED_DIR).size() > 0) return std::filesystem::path(POSRE_SHARED_DIR);
#endif
  // Not configured: beside the repository, as a checkout lays it out.
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path() /
         "shared";
}

}  // namespace posre_test
