#pragma once
// The host's IP transport towards sub-devices and the phone app: the UDP
// receive socket (5000), the UDP send socket (5001), the TCP server on which
// sub-devices keep a link open (1813), and the write path that sends a
// finished packet back by the way its device is reached.
//
// Everything received is put on the request queue one JSON text at a time;
// every write happens on the request thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <semaphore.h>
#include <sys/select.h>

#include "tavo_devlist.h"
#include "tavo_request.h"

#define TAVO_SOCKET_UDP_RECV_PORT 5000
#define TAVO_SOCKET_UDP_SEND_PORT 5001
#define TAVO_SUBDEV_TCP_PORT 1813
#define TAVO_SUBDEV_TCP_BACKLOG 20
#define TAVO_SOCKET_BROADCAST_ADDR "255.255.255.255"
// Named by the receive socket but not joined: see socket_connect_start().
#define TAVO_SOCKET_MULTICAST_GROUP "239.0.1.10"
// The reader's buffer and a link's framing buffer.
#define TAVO_SOCKET_BUF_SIZE 5120
// One read from a sub-device link; the line limit of the TCP client.
#define TAVO_SOCKET_READ_SIZE 1024
// Sub-device links kept open at once, well below what select() can watch;
// a connection beyond it is refused.
#define TAVO_SUBDEV_TCP_LINK_MAX 200
// A link that has not delivered a whole JSON object this long after its
// accept is closed (ms).
#define TAVO_SUBDEV_TCP_FIRST_OBJECT_MS 30000
// UDP datagrams (and TCP-client lines) the reader takes per pass at most;
// the passes are 50 ms apart.
#define TAVO_SOCKET_READS_PER_PASS 256

// One accepted sub-device connection.
typedef struct subdev_tcp_link {
  int fd;
  struct sockaddr_in ip_addr;  // peer
  // Bytes received but not yet framed. One byte more than the limit keeps the
  // text terminated for the brace scan even when the buffer is full.
  char data_buffer[TAVO_SOCKET_BUF_SIZE + 1];
  int recv_dlen;
  tavo_subdev_list_t* subdev_ptr;  // bound register entry; null until the device identifies itself
  char subdev_mac[17];             // MAC of the bound entry, looked up again when the link closes
  int64_t accepted_ms;             // steady clock at the accept
  int delivered;                   // a whole object was framed; written by the receive thread only
  struct subdev_tcp_link* next;
  struct subdev_tcp_link* pre;
} subdev_tcp_link_t;

typedef struct {
  int list_size;
  subdev_tcp_link_t* header;
  int max_fd;  // -1 when empty
  sem_t sem;   // insert, delete, bind and the max_fd recomputation; initial 1
} subdev_tcp_link_list_t;

// Created by tavo_subdev_tcp_server_init(); null before.
extern std::atomic<subdev_tcp_link_list_t*> subdev_tcp_link_list;

// ---- UDP sockets, reader and write path ---------------------------------

// (Re)creates the UDP receive (5000) and send (5001) sockets, closing old
// ones first; with a host and a port it also opens a TCP client connection to
// them. 0 or -1.
int socket_connect_start(const char* host, int port);
// Closes the UDP receive socket and the TCP client socket.
int socket_connect_stop();
// Starts the detached reader thread "socket_handle_task".
int tavo_socket_handle();
// Waits for one datagram or TCP-client line. `request->data` must point at a
// buffer of TAVO_SOCKET_BUF_SIZE + 1 bytes; fills data (terminated), size and
// sockinfo. 0, or -1 on failure (nothing to queue).
int socket_connect_read(request_type_t* request);
// Sends a finished packet by the connection type of `sockinfo`; `mac` names
// the target register entry. 0, -1 on failure, -2 on a missing argument.
int socket_connect_write(const char* data, int size, const dev_socket_t* sockinfo, const char* mac);
// A way out that a later unit provides: the MQTT, HTTP, Unix-domain and
// Bluetooth connection types go to the writer set for them (null: none, the
// write fails with a warning). Returns the writer it replaces.
typedef int (*socket_writer_t)(const char* data, int size, const dev_socket_t* sockinfo, const char* mac);
socket_writer_t socket_connect_writer_set(connect_type_t type, socket_writer_t writer);

// ---- sub-device TCP links -----------------------------------------------

// Creates the link list and starts "tavo_subdev_tcp_server_thread" and
// "tavo_subdev_tcp_recv_thread". 0 (also when already running) or -1.
int tavo_subdev_tcp_server_init();
// Replaces TAVO_SUBDEV_TCP_FIRST_OBJECT_MS (tests); returns the limit before.
int tavo_subdev_tcp_first_object_limit_set(int ms);

// A new link (no register entry yet); the list is not changed. A failed
// allocation is fatal.
subdev_tcp_link_t* tavo_subdev_tcp_link_create(subdev_tcp_link_list_t* list, int fd, const struct sockaddr_in* addr);
// Appends the link and raises max_fd. 0 or -1.
int tavo_subdev_tcp_link_insert(subdev_tcp_link_list_t* list, subdev_tcp_link_t* link);
// Removes and frees the link of `fd` (the descriptor is not closed) and
// recomputes max_fd. 0, or -1 when there is none.
int tavo_subdev_tcp_link_delete(subdev_tcp_link_list_t* list, int fd);
// The link of `fd`, null if none. Only the receive thread may keep the
// pointer: it is the only thread that removes links.
subdev_tcp_link_t* tavo_subdev_tcp_link_get(subdev_tcp_link_list_t* list, int fd);
// Recomputes max_fd from the links. Returns it.
int tavo_subdev_tcp_link_maxfd_update(subdev_tcp_link_list_t* list);
// Re-reads the peer address of the link's descriptor. 0 or -1.
int tavo_subdev_tcp_link_ipaddr_update(subdev_tcp_link_t* link);
// Attaches a register entry to the link. 0, -2 on a missing argument.
int tavo_subdev_tcp_link_dev_bind(subdev_tcp_link_t* link, tavo_subdev_list_t* entry);
// For the request thread: binds `entry` to the link of `fd` under the list's
// semaphore, so the link cannot go away meanwhile. With `peer`, only a link to
// that peer is bound: a request may wait in the queue while its link closes
// and the descriptor goes to the next device that connects. 0 when bound (or
// when `fd` is the host's own TCP client connection, which has no link); -1
// when no such link is open.
int tavo_subdev_tcp_fd_dev_bind(int fd, tavo_subdev_list_t* entry, const struct sockaddr_in* peer = nullptr);
// Puts every link's descriptor in `set`. Returns the count.
int tavo_subdev_tcp_fd_readset_all(subdev_tcp_link_list_t* list, fd_set* set);

// Frames the JSON objects of a link's byte stream and queues each as one
// request (type TCP, the link's descriptor and peer). An object that stays
// open over a whole further read is given up where a later one visibly
// begins (see the definition). Returns the number of objects queued, or -1
// when the data was dropped or queueing failed.
int tavo_subdev_tcp_data_buffer_handle(subdev_tcp_link_t* link, const char* data, int len);
// Replaces where the readers and the framer put their requests (null: the
// request queue), so the intake can run without a queue (fuzzing).
void tavo_socket_enqueue_set(int (*enqueue)(request_type_t* request));

// ---- generic socket helpers ---------------------------------------------

int tavo_socket_tcp_server_create(int port, int backlog);
// Connects to an IPv4 address text or host name. The descriptor or -1.
int tavo_socket_tcp_client_create(const char* host, int port);
// UDP socket bound to all addresses on `port`, SO_REUSEADDR and SO_BROADCAST.
int tavo_socket_udp_server_create(int port);
// Unbound UDP socket allowed to send broadcasts.
int tavo_socket_udp_broadcast_create();
// Sends all of `len` bytes (never raises SIGPIPE). The count sent, or the
// failing send's result (0 or less).
int tavo_socket_send(int fd, const void* data, std::size_t len);
// One receive of at most `len` bytes; recv's result.
int tavo_socket_recv(int fd, void* buf, std::size_t len);
int tavo_socket_close(int fd);
// Send and receive time-outs in ms (0: none). 0 or -1.
int tavo_socket_timeout(int fd, int send_ms, int recv_ms);
// SO_KEEPALIVE with idle time, probe interval (s) and probe count. 0 or -1.
int tavo_socket_keepalive(int fd, int idle, int interval, int count);
// 1 when data (or an end of stream) is waiting, 0 when not, -1 on error.
int tavo_socket_isreadable(int fd);
// Reads and discards single bytes while data is pending. The count dropped.
int tavo_socket_fflush(int fd);
// Resolves a host name to an IPv4 address text (out: 16 bytes or more).
// 0 or -1.
int tavo_get_host_by_name(const char* name, char* out, std::size_t out_size);

// Stops the threads, closes every socket and link and frees the link list
// (tests; the daemon keeps them for its life).
void tavo_socket_reset();
