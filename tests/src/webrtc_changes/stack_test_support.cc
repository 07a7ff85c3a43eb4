#include "stack_test_support.h"
