/*
 * Fills a domain set from its setting text, and converts between an IPv4 address with a mask byte
 * and a ten-character label code. In the code, each of the ten positions has its own row of 16
 * alphabet characters, so each character carries one nibble. The address is offset and masked
 * before it is split into nibbles, and decoding undoes those steps in reverse order.
 */
#include "server/domain_set.h"

#include <cstdio>
#include <cstring>

void DomainSet::Parse(const char* text) {
  // The set is emptied first, so a null text leaves it empty.
  names_.Clear();
  if (text == nullptr) return;
  DomainItemReader reader(&names_);
  reader.Feed(text, std::strlen(text));
  reader.Finish();
}

namespace {

const char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr uint32_t kOffset = 0x5A3C1E0Fu;

// Row p holds 16 distinct alphabet indices: (7e + 5p + 3) mod 36 for e = 0..15 (7 is prime to 36).
int RowEntry(int position, int entry) { return (7 * entry + 5 * position + 3) % 36; }

struct DecodeTable {
  // digit[p][alphabet index] = entry number, or -1 when the index is not in row p.
  int8_t digit[10][36];
  DecodeTable() {
    // Filling every byte with 0xFF makes each int8_t -1, which marks indices that are not in a
    // row.
    std::memset(digit, -1, sizeof(digit));
    for (int p = 0; p < 10; ++p)
      for (int e = 0; e < 16; ++e) digit[p][RowEntry(p, e)] = static_cast<int8_t>(e);
  }
};

// Built once, on the first call, by a function-local static.
const DecodeTable& Table() {
  static const DecodeTable table;
  return table;
}

int AlphabetIndex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return -1;
}

}  // namespace

bool DecodeIPCode(const char* name, char* out, size_t outSize) {
  if (name == nullptr || out == nullptr || outSize == 0) return false;
  const DecodeTable& t = Table();
  int digits[10] = {0};
  for (int p = 0; p < 10; ++p) {
    char c = name[p];
    // In the 8-character form, digits 8 and 9 stay 0, so the mask is 0.
    if (p == 8 && (c == '\0' || c == '.')) break;  // 8-character form, mask 0
    int index = AlphabetIndex(c);
    // This also rejects upper-case letters and any other character outside the alphabet.
    if (index < 0) return false;  // also the end of the name before position 8
    int d = t.digit[p][index];
    if (d < 0) return false;
    digits[p] = d;
  }
  uint8_t bytes[4];
  // Position 2k holds the low nibble of byte k and position 2k+1 holds its high nibble.
  for (int k = 0; k < 4; ++k) bytes[k] = static_cast<uint8_t>(digits[2 * k] + 16 * digits[2 * k + 1]);
  uint8_t mask = static_cast<uint8_t>(digits[8] + 16 * digits[9]);
  uint32_t value = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                   static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  // Multiplying by 0x01010101 copies the mask into all four bytes, so XOR applies it to each byte;
  // uint32_t wraparound makes the subtraction the exact inverse of EncodeIPCode's addition.
  value ^= 0x01010101u * mask;
  value -= kOffset;
  std::snprintf(out, outSize, "(%hhu.%hhu.%hhu.%hhu)", static_cast<unsigned char>(value),
                static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value >> 16),
                static_cast<unsigned char>(value >> 24));
  return true;
}

void EncodeIPCode(const uint8_t address[4], uint8_t mask, char* out) {
  uint32_t value = static_cast<uint32_t>(address[0]) | static_cast<uint32_t>(address[1]) << 8 |
                   static_cast<uint32_t>(address[2]) << 16 | static_cast<uint32_t>(address[3]) << 24;
  value += kOffset;
  value ^= 0x01010101u * mask;
  // Each byte is split into low and high nibbles, and each nibble is written through the row of
  // its own position.
  for (int k = 0; k < 4; ++k) {
    uint8_t b = static_cast<uint8_t>(value >> (8 * k));
    out[2 * k] = kAlphabet[RowEntry(2 * k, b & 15)];
    out[2 * k + 1] = kAlphabet[RowEntry(2 * k + 1, b >> 4)];
  }
  out[8] = kAlphabet[RowEntry(8, mask & 15)];
  out[9] = kAlphabet[RowEntry(9, mask >> 4)];
  out[10] = '\0';
}
