// GoogleTest and GoogleMock, for test programs (see std.h).
#pragma once
#ifdef __cplusplus
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#endif
