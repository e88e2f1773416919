// The queries the in-process benchmarks feed the pipeline, and the upstream answers they store:
// host<i>.bench.test A with RD set, and its answer of one A record (10.0.<i/256>.<i%256>, TTL 3600).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

inline std::vector<uint8_t> Query(int i, uint16_t id) {
  std::vector<uint8_t> q = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::string host = "host" + std::to_string(i);
  for (const std::string& label : {host, std::string("bench"), std::string("test")}) {
    q.push_back(static_cast<uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

// The query answered with one A record, as an upstream would.
inline std::vector<uint8_t> Answer(const std::vector<uint8_t>& query, int i) {
  std::vector<uint8_t> a = query;
  a[2] = 0x81;
  a[3] = 0x80;
  a[7] = 1;
  a.insert(a.end(), {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0x0e, 0x10, 0, 4, 10, 0, static_cast<uint8_t>(i / 256),
                     static_cast<uint8_t>(i % 256)});
  return a;
}
