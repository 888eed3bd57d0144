#include "posix/terminal.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "posix/serial_driver.h"

namespace {

// Flags that not every system has; where one is missing there is nothing of
// it to turn off or to keep.
#ifndef IUCLC
#define IUCLC 0
#endif
#ifndef IMAXBEL
#define IMAXBEL 0
#endif

// Two terminals at most: the link and the keyboard.
struct Saved {
  volatile sig_atomic_t fd = -1;
  volatile sig_atomic_t exclusive = 0;
  volatile sig_atomic_t low_latency = 0;  // the server turned its driver's low-latency mode on
  termios settings{};
};
Saved saved[2];

SerialDriver* serial_driver = &kernel_serial_driver();

// The line settings of the first link device, which a reopened one takes.
termios first_line{};

void give_back(const Saved& s) {
#ifdef TIOCNXCL
  if (s.exclusive) ioctl(s.fd, TIOCNXCL);
#endif
  if (s.low_latency) give_back_low_latency(*serial_driver, s.fd);
  // A server sent to the background meanwhile leaves its controlling
  // terminal to the shell, which has set it already (and SIGTTOU would stop
  // the server here).
  if (terminal_in_background(s.fd)) return;
  tcsetattr(s.fd, TCSANOW, &s.settings);
}

void remember(int fd, const termios& original, bool exclusive, bool low_latency = false) {
  for (Saved& s : saved) {
    if (s.fd == -1) {
      s.settings = original;
      s.exclusive = exclusive;
      s.low_latency = low_latency;
      s.fd = fd;
      return;
    }
  }
}

bool remembered(int fd) {
  for (const Saved& s : saved) {
    if (s.fd == fd) return true;
  }
  return false;
}

// Raw, 8-bit clean: no translation or special character in either
// direction. Speed, CSIZE, parity, stop bits and CRTSCTS stay untouched.
termios raw_mode(termios t) {
  t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY |
                 IUCLC | IMAXBEL);
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG | IEXTEN);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return t;
}

// The line as the user set it up for the handheld: speed, character size,
// parity, stop bits and hardware flow control. A re-plugged adapter comes
// back with the kernel's defaults; it gets these again. Every control flag
// but the device's own ones is the line's, so that flags POSIX does not name
// (CRTSCTS, CMSPAR) come along on every system.
void take_line_settings(termios& t, const termios& line) {
  constexpr tcflag_t own = CLOCAL | CREAD | HUPCL;
  t.c_cflag = (t.c_cflag & own) | (line.c_cflag & ~own);
  constexpr tcflag_t iflags = INPCK | IGNPAR;
  t.c_iflag = (t.c_iflag & ~iflags) | (line.c_iflag & iflags);
  cfsetispeed(&t, cfgetispeed(&line));
  cfsetospeed(&t, cfgetospeed(&line));
}

}  // namespace

bool take_link_terminal(int fd, bool first, std::string& why) {
  termios original{};
  if (tcgetattr(fd, &original) != 0) {
    why = strerror(errno);
    return false;
  }
  termios wanted = original;
  if (first) {
    first_line = original;
  } else {
    take_line_settings(wanted, first_line);
  }
  termios raw = raw_mode(wanted);
  tcsetattr(fd, TCSANOW, &raw);
  remember(fd, original, true, take_low_latency(*serial_driver, fd));
#ifdef TIOCEXCL
  ioctl(fd, TIOCEXCL);
#endif
  return true;
}

bool make_own_pty_raw(int fd, std::string& why) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) {
    why = strerror(errno);
    return false;
  }
  t = raw_mode(t);
  t.c_cflag = (t.c_cflag & ~(CSIZE | PARENB)) | CS8;
  if (tcsetattr(fd, TCSANOW, &t) == 0) return true;
  why = strerror(errno);
  return false;
}

SerialDriver& use_serial_driver(SerialDriver& driver) {
  SerialDriver& before = *serial_driver;
  serial_driver = &driver;
  return before;
}

bool quiet_keyboard_terminal(int fd) {
  termios current{};
  if (tcgetattr(fd, &current) != 0) return false;
  if (!remembered(fd)) remember(fd, current, false);
  termios quiet = current;
  quiet.c_lflag &= ~(ICANON | ECHO);
  quiet.c_iflag &= ~(IXON | IXOFF);  // Ctrl-S must not stop the console
  quiet.c_cc[VMIN] = 1;
  quiet.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &quiet);
  return true;
}

namespace {

// The speeds a termios speed_t names, as numbers (the constants are not the
// numbers on every system).
uint32_t baud_of(speed_t speed) {
  static const struct {
    speed_t code;
    uint32_t baud;
  } speeds[] = {
    {B50, 50}, {B75, 75}, {B110, 110}, {B134, 134}, {B150, 150}, {B200, 200}, {B300, 300}, {B600, 600},
    {B1200, 1200}, {B1800, 1800}, {B2400, 2400}, {B4800, 4800}, {B9600, 9600}, {B19200, 19200},
    {B38400, 38400},
#ifdef B57600
    {B57600, 57600},
#endif
#ifdef B115200
    {B115200, 115200},
#endif
#ifdef B230400
    {B230400, 230400},
#endif
#ifdef B460800
    {B460800, 460800},
#endif
#ifdef B921600
    {B921600, 921600},
#endif
  };
  for (const auto& s : speeds) {
    if (s.code == speed) return s.baud;
  }
  return 0;
}

int data_bits_of(tcflag_t cflag) {
  switch (cflag & CSIZE) {
    case CS5: return 5;
    case CS6: return 6;
    case CS7: return 7;
    default: return 8;
  }
}

LineSettings::Parity parity_of(tcflag_t c) {
  if (!(c & PARENB)) return LineSettings::Parity::none;
#ifdef CMSPAR
  if (c & CMSPAR) return c & PARODD ? LineSettings::Parity::mark : LineSettings::Parity::space;
#endif
  return c & PARODD ? LineSettings::Parity::odd : LineSettings::Parity::even;
}

}  // namespace

LineSettings line_settings_of(int fd) {
  LineSettings line;
  termios t{};
  if (tcgetattr(fd, &t) != 0) return line;
  line.baud = baud_of(cfgetospeed(&t));
  line.data_bits = data_bits_of(t.c_cflag);
  line.parity = parity_of(t.c_cflag);
  line.stop_halves = t.c_cflag & CSTOPB ? 4 : 2;
#ifdef CRTSCTS
  if (t.c_cflag & CRTSCTS) line.flow = LineSettings::Flow::rts_cts;
#endif
  return line;
}

void discard_terminal_output(int fd) { tcflush(fd, TCOFLUSH); }

bool terminal_in_background(int fd) {
  pid_t foreground = tcgetpgrp(fd);
  return foreground >= 0 && foreground != getpgrp();
}

bool terminal_holds_background_output(int fd) {
  if (!terminal_in_background(fd)) return false;
  termios current{};
  return tcgetattr(fd, &current) == 0 && (current.c_lflag & TOSTOP) != 0;
}

void restore_terminal(int fd) {
  for (Saved& s : saved) {
    if (s.fd == fd) {
      give_back(s);
      s.fd = -1;
    }
  }
}

void forget_terminal(int fd) {
  for (Saved& s : saved) {
    if (s.fd == fd) s.fd = -1;
  }
}

void give_back_terminals() {
  for (Saved& s : saved) {
    if (s.fd != -1) give_back(s);
  }
}
