/*
 * Stores lowercased domain names in one packed byte buffer, indexed by an open-addressing hash
 * table of offsets and 32-bit hashes. The raw hash is built from the last character to the first,
 * so FindNameOrParent gets each parent's hash in a single backward pass and probes at every dot.
 * The item and line readers split incoming chunks into names and add them to a set.
 */
#include "acl/domain_name_set.h"

#include <algorithm>
#include <cstring>

#include "acl/line_feed.h"

namespace {

constexpr uint64_t kSeed = 0xcbf29ce484222325ull;
constexpr uint64_t kPrime = 0x100000001b3ull;

inline char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// The raw hash runs from the last character of a name to its first, so that one pass over a name
// gives the hash of every suffix (every parent) on the way.
inline uint64_t Step(uint64_t h, char c) {
  return (h ^ static_cast<uint8_t>(Lower(c))) * kPrime;
}

inline uint32_t Finish(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return static_cast<uint32_t>(h);
}

uint64_t RawHash(const char* name, size_t len) {
  uint64_t h = kSeed;
  // Hashing from the end makes the hash of "b.com" an intermediate value of the hash of "a.b.com".
  for (size_t i = len; i-- > 0;) h = Step(h, name[i]);
  return h;
}

}  // namespace

DomainNameSet::DomainNameSet() { Clear(); }

void DomainNameSet::Clear() {
  names_.clear();
  // The table starts at 16 slots and only doubles, so its size stays a power of two and the mask
  // works.
  slots_.assign(16, Slot{kEmpty, 0});
  size_ = 0;
}

void DomainNameSet::Grow() {
  std::vector<Slot> old(slots_.size() * 2, Slot{kEmpty, 0});
  old.swap(slots_);
  size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.offset == kEmpty) continue;
    size_t i = s.hash & mask;
    while (slots_[i].offset != kEmpty) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

uint32_t DomainNameSet::Probe(const char* name, size_t len, uint64_t rawHash) const {
  uint32_t hash = Finish(rawHash);
  size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    // The table is kept at most half full, so every probe ends at an empty slot.
    if (s.offset == kEmpty) return kEmpty;
    if (s.hash != hash) continue;
    const char* entry = names_.data() + s.offset;
    // Each entry is a length byte, then the lowercased name, then a 4-byte origin. The length byte
    // is compared first, before any characters.
    if (static_cast<uint8_t>(entry[0]) != len) continue;
    size_t k = 0;
    while (k < len && entry[1 + k] == Lower(name[k])) ++k;
    if (k == len) return s.offset;
  }
}

void DomainNameSet::Report(uint32_t offset, Match* match) const {
  if (match == nullptr) return;
  const char* entry = names_.data() + offset;
  size_t len = static_cast<uint8_t>(entry[0]);
  match->entry = std::string_view(entry + 1, len);
  // memcpy is used because the origin is not aligned in the buffer.
  std::memcpy(&match->origin, entry + 1 + len, sizeof(uint32_t));
}

bool DomainNameSet::Add(std::string_view name, uint32_t origin) {
  size_t len = name.size();
  if (len == 0 || len > kMaxName) return false;
  uint64_t raw = RawHash(name.data(), len);
  // A name already held, compared without case, is refused.
  if (Probe(name.data(), len, raw) != kEmpty) return false;
  // Offsets must stay below kEmpty, the empty-slot marker.
  if (names_.size() + len + 1 + sizeof(origin) >= kEmpty) return false;
  // Example: with 16 slots and 8 names, adding a ninth gives 18 > 16, so the table grows to 32
  // slots before the insert.
  if ((size_ + 1) * 2 > slots_.size()) Grow();
  uint32_t hash = Finish(raw);
  size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  while (slots_[i].offset != kEmpty) i = (i + 1) & mask;
  slots_[i] = Slot{static_cast<uint32_t>(names_.size()), hash};
  const size_t at = names_.size(), need = at + 1 + len + sizeof(origin);
  // Example: capacity 64 with 70 bytes needed reserves 128.
  if (need > names_.capacity()) {  // doubling, from a power of two
    size_t room = std::max<size_t>(64, names_.capacity() * 2);
    while (room < need) room *= 2;
    names_.reserve(room);
  }
  names_.resize(need);
  char* out = names_.data() + at;
  out[0] = static_cast<char>(len);
  for (size_t k = 0; k < len; ++k) out[1 + k] = Lower(name[k]);
  std::memcpy(out + 1 + len, &origin, sizeof(origin));
  ++size_;
  return true;
}

bool DomainNameSet::Contains(std::string_view name) const {
  if (name.empty() || name.size() > kMaxName) return false;
  return Probe(name.data(), name.size(), RawHash(name.data(), name.size())) != kEmpty;
}

bool DomainNameSet::FindNameOrParent(const char* name, Match* match) const {
  if (name == nullptr || size_ == 0) return false;
  size_t n = strnlen(name, kMaxName);
  if (n == 0) return false;
  // A trailing dot is ignored, so "example.com." matches "example.com".
  if (name[n - 1] == '.') --n;
  // From the end towards the start: at every "." probe the part from it on (".y.z") and the part
  // after it ("y.z"); last, the whole name.
  uint64_t h = kSeed;
  // Example: "a.b.com" probes ".com", "com", ".b.com", "b.com" and then "a.b.com". The shortest
  // listed parent is reported first.
  for (size_t i = n; i-- > 0;) {
    uint64_t after = h;  // hash of name[i + 1, n)
    h = Step(h, name[i]);
    if (name[i] != '.') continue;
    uint32_t at = Probe(name + i, n - i, h);
    if (at == kEmpty && i + 1 < n) at = Probe(name + i + 1, n - i - 1, after);
    if (at != kEmpty) {
      Report(at, match);
      return true;
    }
  }
  // n is 0 for the name ".", which then probes nothing.
  uint32_t at = n > 0 ? Probe(name, n, h) : kEmpty;
  if (at == kEmpty) return false;
  Report(at, match);
  return true;
}

void DomainItemReader::EndItem() {
  size_t len = length_;
  if (!overlong_) {
    // A trailing carriage return is dropped. An empty or overlong item is not added, but a
    // duplicate is still counted in accepted_.
    if (len > 0 && item_[len - 1] == '\r') --len;
    if (len > 0 && len <= DomainNameSet::kMaxName) {
      set_->Add(std::string_view(item_, len));
      ++accepted_;
    }
  }
  length_ = 0;
  overlong_ = false;
}

void DomainItemReader::Feed(const char* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    char c = data[i];
    // Items end at a comma or a newline. Their state carries across Feed calls, and Finish ends
    // the last item.
    if (c == ',' || c == '\n') {
      EndItem();
    } else if (overlong_) {
      continue;
    } else if (length_ < sizeof(item_)) {
      item_[length_++] = c;
    } else {
      // An item that overflows the buffer is marked overlong; its remaining bytes are ignored and
      // it is dropped at its end.
      overlong_ = true;
    }
  }
}

void DomainItemReader::Finish() { EndItem(); }

void DomainLineReader::EndLine() {
  size_t len = length_;
  if (!overlong_) {
    if (len > 0 && line_[len - 1] == '\r') --len;
    if (len > 0 && len <= DomainNameSet::kMaxName) set_->Add(std::string_view(line_, len));
  }
  length_ = 0;
  overlong_ = false;
}

void DomainLineReader::Feed(const char* data, size_t size) {
  // FeedLines splits the chunks into lines and calls EndLine for each, carrying the current line
  // and overlong state across chunks.
  FeedLines(data, size, line_, sizeof(line_), &length_, &overlong_, [this] { EndLine(); });
}

void DomainLineReader::Finish() { EndLine(); }
