// Compile-check declarations (not Apple's header); see os/availability.h.
#pragma once
#include <os/availability.h>
