#include "decode/decode.h"
