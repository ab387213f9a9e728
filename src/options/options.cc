#include "options/options.h"
