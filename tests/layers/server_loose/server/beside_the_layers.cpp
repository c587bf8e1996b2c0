// A relay source file outside every layer folder of server/.
#include "common/log_text.h"
