#pragma once
// Serial ports of the board: the lighting module's AT link on "/dev/ttyS5"
// and the Bluetooth controller's H4 link on "/dev/ttyS7". Paths are board
// paths, rooted by tavo_path(), so on a simulated board the simulator's
// pseudo-terminal linked there is opened and the real termios code runs.
//
// Descriptors are opened read-write, without a controlling terminal,
// non-blocking, in raw mode (no canonical input, no echo, no signals, no
// output processing, VMIN 0, VTIME 0); the caller closes them.

// Opens the port with 8N1-style framing as the module link sets it. speed:
// 38400, 19200, 9600, 4800, 2400, 1200 or 300 (anything else fails);
// databits 7 or 8 ("Unsupported data size."); stopbits 1 or 2
// ("Unsupported stopbits."); parity 'N'/'n' none, 'O'/'o' odd, 'E'/'e' even,
// 'S'/'s' space ("Unsupported parity."). No flow control. On a failure it
// prints "set uart_speed_set faield " or "set uart_parity_set faield ", sleeps
// 1 s and returns -1; otherwise the descriptor.
int uart_open(const char* path, int speed, int databits, int stopbits, char parity);
// The two halves of uart_open, for a port already open: 0, or -1 for a value
// outside the lists above or a refused tcsetattr.
int uart_speed_set(int fd, int speed);
int uart_parity_set(int fd, int databits, int stopbits, char parity);

// The Bluetooth controller's H4 port: 8 data bits, 1 stop bit, no parity, at
// a speed uart_open does not offer (1,500,000 baud at start) and with
// hardware flow control (RTS/CTS) as H4 needs. The descriptor, or -1.
int tavo_uart_open_h4(const char* path, int baud, bool flow_control);
// Changes the speed of an open H4 port (after the controller was told to
// switch). 0 or -1.
int tavo_uart_h4_speed_set(int fd, int baud);
