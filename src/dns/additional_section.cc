/*
 * Appends address records to a response that is already built. It walks the answer section for MX
 * and SRV records and gathers up to 32 distinct target names that lie in the zone, keeping where
 * each one sits in the message and its class. It then looks each target up in the zone and writes
 * its A and AAAA records after the authority section, setting ARCOUNT to the number added. Each
 * owner is a compression pointer back to the target in the answer when one can reach it, else the
 * name in full.
 */
#include "dns/additional_section.h"

#include <cstring>

#include "dns/dns_message.h"
#include "dns/wire_cursor.h"
#include "dns/zone_index.h"

namespace {

constexpr size_t kMaxTargets = 32;
// The largest offset a 14-bit compression pointer can hold; an offset of kMaxPointerOffset + 1
// marks a target that must be written in full.
constexpr size_t kMaxPointerOffset = 0x3FFF;
constexpr uint16_t kSrvType = 33;

struct Target {
  char name[kDnsMaxName + 2];
  size_t offset;  // where the name lies in the answer section
  uint16_t cls;
};


// Calls visit for each record owned by name: through the index's owner chain when the name is
// indexed, else by scanning the zone's whole record list.
template <typename Visit>
void ForEachOwnerRecord(const DomainInfo* zone, const char* name, Visit visit) {
  const DnsRecord* first = nullptr;
  if (dnsindex::Find(zone->index, name, &first)) {
    for (const DnsRecord* r = first; r; r = r->owner_next) visit(*r);
  } else {
    for (const DnsRecord* r = zone->head; r; r = r->next)
      if (r->name && dnsindex::NameEqual(r->name, name)) visit(*r);
  }
}

}  // namespace

size_t dns_add_additional(uint8_t* msg, size_t length, const DomainInfo* zone) {
  if (!msg || !zone || length < kDnsHeaderSize || length > kDnsMaxMessage) return length;
  DnsSections sections;
  if (dns_message_sections(msg, length, &sections) != 0) return length;
  // Only a response with an empty additional section and no bytes after its authority section is
  // extended, so that ARCOUNT can be set to the count added.
  if (sections.authorityEnd != length || msg[10] != 0 || msg[11] != 0) return length;

  // The targets of the MX and SRV answers.
  Target targets[kMaxTargets];
  size_t count = 0;
  size_t pos = sections.answerStart;
  for (uint16_t i = 0; i < sections.ancount && count < kMaxTargets; ++i) {
    char owner[kDnsMaxName + 2];
    if (dns_read_name(length, msg, owner, sizeof(owner), &pos) < 0) return length;
    dnswire::Reader r(msg, length, pos);
    const uint16_t type = r.u16();
    const uint16_t cls = r.u16();
    r.u32();
    const uint16_t rdlength = r.u16();
    if (!r.ok() || !r.has(rdlength)) return length;
    const size_t data = r.pos();
    pos = data + rdlength;
    size_t at;
    // The target follows the 2-byte MX preference, or the SRV priority, weight and port (6 bytes).
    if (type == DNS_TYPE_MX && rdlength > 2)
      at = data + 2;
    else if (type == kSrvType && rdlength > 6)
      at = data + 6;
    else
      continue;
    // The owners will point at the target's first label: the codec does not follow a pointer
    // that lands on another pointer.
    for (int hops = 0; hops < 8 && at + 1 < length && (msg[at] & 0xC0) == 0xC0; ++hops) {
      // A pointer's low 14 bits are its offset: bytes C0 0C give 12, the question's name. Only
      // backward hops are taken, so a pointer loop stops.
      const size_t next = static_cast<size_t>(msg[at] & 0x3F) << 8 | msg[at + 1];
      if (next >= at) break;
      at = next;
    }
    Target& t = targets[count];
    t.offset = (msg[at] & 0xC0) == 0 ? at : kMaxPointerOffset + 1;  // no label there: the name in full
    t.cls = cls;
    size_t namePos = at;  // at a label now, or a pointer the reader refuses
    // The read is bounded by the end of this record; a slot that is not counted below is reused by
    // the next target.
    if (dns_read_name(pos, msg, t.name, sizeof(t.name), &namePos) <= 1) continue;  // an error, or the root
    if (!dnsindex::NameInZone(t.name, zone->origin)) continue;
    bool seen = false;
    for (size_t k = 0; k < count && !seen; ++k) seen = dnsindex::NameEqual(targets[k].name, t.name);
    if (!seen) ++count;
  }

  // Their addresses, appended while they fit.
  dnswire::Writer w(msg, kDnsMaxMessage);
  w.rewind(length);
  uint16_t added = 0;
  for (size_t k = 0; k < count; ++k) {
    const Target& t = targets[k];
    ForEachOwnerRecord(zone, t.name, [&](const DnsRecord& rec) {
      if ((rec.type != DNS_TYPE_A && rec.type != DNS_TYPE_AAAA) || rec.wire) return;
      // A target of class ANY takes address records of any class.
      if (rec.class_ != t.cls && t.cls != DNS_CLASS_ANY) return;
      const size_t start = w.pos();
      if (t.offset <= kMaxPointerOffset) {
        w.u16(static_cast<uint16_t>(0xC000 | t.offset));
      } else {
        // Past the reach of a pointer: the name in full.
        const char* p = t.name;
        while (*p) {
          const char* dot = std::strchr(p, '.');
          size_t n = dot ? static_cast<size_t>(dot - p) : std::strlen(p);
          if (n == 0 || n > 63) {
            w.rewind(start);
            return;
          }
          w.u8(static_cast<uint8_t>(n));
          w.bytes(p, n);
          p += n + (dot ? 1 : 0);
        }
        w.u8(0);
      }
      w.u16(rec.type);
      w.u16(rec.class_);
      w.u32(rec.ttl);
      const uint16_t size = rec.type == DNS_TYPE_A ? 4 : 16;
      w.u16(size);
      w.bytes(rec.type == DNS_TYPE_A ? rec.ip4 : rec.ip6, size);
      // A record that would pass kDnsMaxMessage is taken back whole, leaving the message as it was
      // before that record.
      if (!w.ok()) {
        w.rewind(start);
        return;
      }
      ++added;
    });
  }
  if (added == 0) return length;
  msg[10] = static_cast<uint8_t>(added >> 8);
  msg[11] = static_cast<uint8_t>(added);
  return w.pos();
}
