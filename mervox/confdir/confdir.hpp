// mervox/confdir: the agent's configuration folder, as the shared layer
// (platform/confdir) names it for the agent and the app alike.
#pragma once

#include "platform/confdir/confdir.hpp"

namespace mervox::confdir {

using platform::confdir::ConfDirPath;
using platform::confdir::kConfDirName;
using platform::confdir::MakeDirs;
using platform::confdir::MakePrivate;

}  // namespace mervox::confdir
