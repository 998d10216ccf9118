// The device model on its own: what it accepts and refuses of a host.

#include <gtest/gtest.h>
