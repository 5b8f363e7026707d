// Standard headers nearly every file includes, precompiled once per preset
// (QV_PCH in cmake/quillvane.cmake). Only headers from outside the project
// belong here: a change to one of ours would rebuild everything.
#pragma once
#ifdef __cplusplus
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>
#endif
