#ifndef ZORVANE_SERVICES_BYTE_BUFFER_H_
#define ZORVANE_SERVICES_BYTE_BUFFER_H_

#include <cstddef>
#include <memory>

namespace zorvane {

// A heap array of `size` bytes left uninitialised, for buffers that are
// always written before they are read: clearing them first would cost a
// pass over every byte. Throws std::bad_alloc like any allocation. (Not
// every standard library the program is built with offers
// std::make_unique_for_overwrite.)
inline std::unique_ptr<char[]> NewByteBuffer(size_t size) {
  return std::unique_ptr<char[]>(new char[size]);
}

}  // namespace zorvane

#endif  // ZORVANE_SERVICES_BYTE_BUFFER_H_
