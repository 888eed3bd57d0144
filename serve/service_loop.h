// The server's working life after start-up: answers the handheld's requests
// on the link until it halts.
//
// Requests (sector numbers little-endian):
//   'R' lo hi              -> the sector's 128 bytes, then transfer_buffer[128]
//   'W' lo hi data[128] x m -> stored and answered with 0x00 when m is 0xFF;
//                              otherwise nothing is stored or sent
//   'D'                    -> halt (no reply)
// Any other command byte is consumed and ignored.
#pragma once

#include "host/console.h"
#include "host/kept_disk.h"
#include "host/link_port.h"

constexpr uint8_t READ_COMMAND = 'R';
constexpr uint8_t WRITE_COMMAND = 'W';
constexpr uint8_t HALT_COMMAND = 'D';
constexpr int READ_REPLY_SIZE = 129;
constexpr int WRITE_PACKET_SIZE = 130;
constexpr uint8_t WRITE_MARK = 0xFF;
constexpr uint8_t WRITE_ACK = 0x00;

enum class LoopEnd {
  halt,           // 'D', Ctrl-D or a halt signal: write back next
  out_of_memory,  // a data sector could not get its block
};

/// Serves requests until a halt or a lack of memory. Prints the started
/// message and the status indicators on `console`. Each accepted 'W' goes to
/// `keeper` before its acknowledgement; once the link has been idle for
/// IDLE_FLUSH_MS after writes the keeper is flushed, and with nothing to
/// flush the loop waits with no timeout. Bytes that are no request are
/// ignored; 16 in a row are told of once per run, with the link's speed and
/// format, and after them the link looks at its driver's error counts
/// (LinkPort::look_for_line_errors) then and after each idle ERROR_LOOK_MS,
/// until a request comes or the link has nothing more to tell.
constexpr int ERROR_LOOK_MS = 1000;
LoopEnd service_loop(LinkPort& link, Keyboard& keyboard, Console& console,
                     DiskKeeper& keeper = DiskKeeper::none());
