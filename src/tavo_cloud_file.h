#pragma once
// The app's file channel: plain TCP connections on which the phone app hands
// over larger payloads (a plug-in archive, a scene package, a configuration
// text per order). Each connection is served by its own thread; every
// message is JSON without envelope or encryption.
//
// The channel is open to the LAN, so what one connection can make the host
// hold is bounded (TAVO_FILE_ARCHIVE_MAX, TAVO_FILE_TEXT_MAX) and the number
// of connections served at once is capped. A received archive is stored,
// never installed by the channel itself.
#include <cstddef>
#include <string>

#define TAVO_FILE_TCP_PORT 13140
#define TAVO_FILE_TCP_BACKLOG 20
#define TAVO_FILE_SO_DIR "/data/domuso/data/so_file"
#define TAVO_FILE_SO_NAME "70503.tar.gz"
#define TAVO_FILE_CONFIG_DIR "/data/domuso/data/"
#define TAVO_FILE_CONFIG_PREFIX "configStatus"
// Largest archive accepted, and largest scene package or joined text.
#define TAVO_FILE_ARCHIVE_MAX (16u << 20)
#define TAVO_FILE_TEXT_MAX (1u << 20)
// Connections served at once; further ones are closed at once.
#define TAVO_FILE_CONNECTIONS_MAX 8
// Seconds of silence (board clock) after which a transfer is abandoned.
#define TAVO_FILE_IDLE_SECONDS 10
// Seconds the scene finish reply waits for the scene service's answer.
#define TAVO_FILE_SCENE_WAIT_SECONDS 10

// Starts the server thread "miniApp_file_tcp_handle". 0 or -1.
int miniApp_file_tcp_thread_create();

// Reply builders.
std::string soupdate_replay_json(int ret);
std::string sceneplushLen_replay_json(int ret, const char* request_id);
std::string accept_finish_response(const char* name, int finish);
std::string accept_scene_finish_response(int ret, const char* request_id, const std::string& result);

// An announcement "SoUpdate": the file name and size when it is one. True
// for an announcement; `accepted` says whether the name and size may be
// taken.
bool is_soupdate_packet_and_handle(const char* text, std::string* name, long* size, bool* accepted);
// An announcement "sceneSinglepushLen": the size and request id when it is one.
bool is_scene_plush_json(const char* text, long* size, std::string* request_id);
// A joined text message ("configStatus"); returns the reply to send, empty
// when none.
std::string file_channel_text_handle(const char* text);
// Publishes the scene package's order to the scene service. 0 or -1.
int handle_scene_pack(const char* text);
// The order id is used in a file name: letters, digits, "_" and "-" only.
bool file_channel_order_id_valid(const char* id);
