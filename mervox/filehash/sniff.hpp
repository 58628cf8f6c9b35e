// filehash/sniff: the media type that goes into a content hash text.
#pragma once

#include "base/mediatype.hpp"

namespace mervox::filehash {

using base::IsText;
using base::kSniffLen;
using base::MediaType;

}  // namespace mervox::filehash
