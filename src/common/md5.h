#pragma once

#include <string>
#include <string_view>

namespace kor {

// The MD5 digest of the bytes, as 32 lower-case hexadecimal digits.
std::string GetMd5Sum(std::string_view data);

}  // namespace kor
