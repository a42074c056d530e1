// Precompiled for every C++ target: Boost's Asio and JSON headers are the slow part of a build.
#pragma once
#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
