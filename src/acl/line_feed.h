// Cuts a document that arrives in blocks (a file read in pieces, a URL body) into lines held in a
// fixed buffer, with the bounds checked here: only the unfinished line is carried from one block to
// the next, and a line longer than the buffer is marked overlong and read to its end, so that its
// tail is never taken for a line of its own. No state of its own: the reader owns the buffer.
#pragma once

#include <cstddef>
#include <cstring>

// Feeds data[0, size) to the line in line[0, capacity), which holds *length characters so far:
// at each line feed endLine() is called (it reads the line, then sets *length to 0 and *overlong
// to false); a line that does not fit sets *overlong and keeps no more of its characters.
template <class EndLine>
void FeedLines(const char* data, size_t size, char* line, size_t capacity, size_t* length, bool* overlong,
               EndLine&& endLine) {
  const char* p = data;
  const char* end = data + size;
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* stop = nl ? nl : end;
    const size_t n = static_cast<size_t>(stop - p);
    if (!*overlong) {
      if (n <= capacity - *length) {
        std::memcpy(line + *length, p, n);
        *length += n;
      } else {
        *overlong = true;
      }
    }
    p = stop;
    if (nl) {
      endLine();
      ++p;
    }
  }
}
