#include "application_context.h"
