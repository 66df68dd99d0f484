// The precompiled header of test programs: the project's common headers and
// GoogleTest with GoogleMock.
#pragma once

#include "core.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
