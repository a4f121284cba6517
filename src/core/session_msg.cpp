#include "core/session_msg.h"
