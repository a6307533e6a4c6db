// The tests' own copy of the random source's mix, to predict the bytes it hands out.
#pragma once

#include <cstdint>
#include <vector>

namespace random_sequence
{

inline uint64_t hash64(uint64_t key)
{
    key = (key << 21) - key - 1;
    key ^= key >> 24;
    key *= 265;
    key ^= key >> 14;
    key *= 21;
    key ^= key >> 28;
    key += key << 31;
    return key;
}

// The low n bytes of value, least significant first.
inline std::vector<unsigned char> low_bytes(uint64_t value, int n)
{
    std::vector<unsigned char> out;
    for (int i = 0; i < n; i++)
        out.push_back((unsigned char)(value >> (8 * i)));
    return out;
}

} // namespace random_sequence
