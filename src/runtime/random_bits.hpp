// 128 bits from the kernel's random source, for names nobody may guess.
#pragma once

#include <array>
#include <boost/system/result.hpp>

namespace bookdrop {

boost::system::result<std::array<unsigned char, 16>> random_bits();

}  // namespace bookdrop
