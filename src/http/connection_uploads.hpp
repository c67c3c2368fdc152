// The upload slots one multiplexed (HTTP/2) connection holds: a connection gets only a share of
// them, so that one client's streams cannot take them all, and beyond it its further uploads and
// new streams are refused. Used only on that connection's strand; outlives every request of it.
#pragma once

#include <cstddef>

namespace bookdrop::http {

class ConnectionUploads {
  public:
    // Uploads on one connection share its socket and its window, so more at once only split
    // them; the page sends two at a time. Uploads beyond it cannot wait for one of these either:
    // the bytes they hold would keep the connection's window, and so the eight, from moving.
    static constexpr std::size_t share = 8;

    bool full() const { return held_ >= share; }
    std::size_t held() const { return held_; }
    void hold() { ++held_; }
    void give_back() { --held_; }

  private:
    std::size_t held_ = 0;
};

}  // namespace bookdrop::http
