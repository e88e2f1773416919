// The typed result of the local part of the request pipeline: nothing local (the request goes on
// upstream), a local answer and where it came from, or a failure and why (with the codec's error
// where the codec gave one). Also the number the debug and access-log lines print for a result
// (PipelineCode: 0, the sources 1 to 4, 115001..115007, 115101, 115102, 115103, 115104, 115201, 115202, or a
// codec error) and what the metrics count for it. Plain values and pure functions: any thread.
#pragma once

#include <cstdint>

#include "dns/dns_message.h"
#include "server/metrics.h"

// Where a local answer came from.
enum class AnswerSource : uint8_t {
  kRing,          // the cache of forwarded answers (an upstream answer kept)
  kZoneCache,     // a zone of the zone cache read from a file
  kDatabaseZone,  // a zone of the zone cache that never expires: a database zone
  kZoneFile,      // a zone file read for this request
  kMyIP,          // the client's own address (or the empty answer of a MYIP name)
};

// Why a request gets neither a local answer nor a forward.
enum class RequestFailure : uint8_t {
  kMalformed,        // the codec could not read it (its error kept beside)
  kBadDomain,        // a name character outside the name character set
  kEmptyDomain,      // no question name at all
  kNotImplemented,   // an opcode other than QUERY: NOTIMP
  kDomainRefused,    // outside an allowed list, or nothing local answers and forwarding is off
  kDomainRejected,   // in a denied list
  kAnswerNotBuilt,   // a local answer could not be built (the codec's error kept beside)
  kBadEdns,          // the OPT record breaks a rule (FORMERR), asks for a later EDNS version (BADVERS),
                     // or lacks the server cookie the settings require (BADCOOKIE)
  kTransferRefused,  // a zone transfer (AXFR, IXFR) of a local zone: REFUSED
};

struct PipelineResult {
  enum class Kind : uint8_t { kNotLocal, kAnswered, kFailed };
  Kind kind = Kind::kNotLocal;
  AnswerSource source = AnswerSource::kRing;            // kAnswered
  RequestFailure failure = RequestFailure::kMalformed;  // kFailed
  DnsError codecError = DnsError{};                     // kMalformed, kAnswerNotBuilt

  static PipelineResult NotLocal() { return PipelineResult(); }
  static PipelineResult Answered(AnswerSource source) {
    PipelineResult r;
    r.kind = Kind::kAnswered;
    r.source = source;
    return r;
  }
  static PipelineResult Failed(RequestFailure failure, DnsError codecError = DnsError{}) {
    PipelineResult r;
    r.kind = Kind::kFailed;
    r.failure = failure;
    r.codecError = codecError;
    return r;
  }
  // A message the codec could not parse (its negative result): a name character outside the name
  // character set is a bad domain, anything else malformed.
  static PipelineResult Unreadable(int codecError) {
    return codecError == DNS_ERR_BAD_CHAR ? Failed(RequestFailure::kBadDomain)
                                          : Failed(RequestFailure::kMalformed, static_cast<DnsError>(codecError));
  }

  bool IsNotLocal() const { return kind == Kind::kNotLocal; }
  bool Is(AnswerSource s) const { return kind == Kind::kAnswered && source == s; }
  bool Is(RequestFailure f) const { return kind == Kind::kFailed && failure == f; }
};

// The number the lines print for a result: 0 nothing local; 1 the cache of forwarded answers, 2
// zone cache (database zones too), 3 zone file, 4 MYIP; 115001..115006 for the codec's errors
// -1..-6 while reading a message, 115007 a bad domain, 115101 no question name, 115102 not
// implemented, 115103 an EDNS error, 115104 a zone transfer refused, 115201 refused, 115202
// rejected; a local answer that could not be built prints the codec's (negative) error itself.
int PipelineCode(const PipelineResult& result);

// What the metrics count for a result other than NotLocal.
QueryOutcome PipelineOutcome(const PipelineResult& result);
