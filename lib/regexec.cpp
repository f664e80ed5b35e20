#include "regex_internal.h"
