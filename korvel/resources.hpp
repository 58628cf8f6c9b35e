// korvel/resources: the app's resources folder, where the agent executables
// lie.
//
// ResourcesDir is $TIDEWELL_RESOURCES when it is set, else "../lib/tidewell"
// beside the running executable (from /proc/self/exe). ResourcePath gives a
// regular file of exactly that name in a folder, or none. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel {

std::string ResourcesDir();
std::optional<std::string> ResourcePath(std::string_view dir, std::string_view name);

}  // namespace korvel
