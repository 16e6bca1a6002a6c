// view.cpp - the view. No view is computed yet, so there is nothing to register.
#include "screen/view.h"

void V_Init()
{
}
