// The size rules of answers sent over UDP: how long an answer the request allows, and the cutting
// of a longer answer to its header, question and OPT record with TC set (the client then asks again
// over TCP). Answers over TCP go whole. Pure functions over caller-owned buffers, safe from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>

// The longest UDP answer the request in message may get: 512 bytes without EDNS, else the size
// its OPT record advertises, at least 512 and at most 1,232.
uint16_t UdpAnswerLimit(const uint8_t* message, size_t length);

// An answer longer than limit: without its additional records other than OPT when the rest then
// fits (TC stays clear: the answer is whole), else cut to its header, question and OPT record,
// with TC set; the new length. Answers within the limit are left as they are.
uint16_t TruncateAnswer(uint8_t* message, uint16_t length, uint16_t limit);
