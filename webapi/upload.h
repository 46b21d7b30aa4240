// File upload of webapi: stores the multipart part "file" whole, or slice by
// slice, in the directory the part "dir" names, and answers a refused or
// unfinished upload itself.
#pragma once

#define UPLOAD_PATH_MAX 127        // longest "dir/name" path (a 128-byte buffer)
#define UPLOAD_DEFAULT_DIR "/var"

#define UPLOAD_ANSWER_STATUS 200   // status of the head before the two texts
#define UPLOAD_TRYING_TEXT "{\"result\":\"100\", \"text\":\"Trying\"}"
#define UPLOAD_ERROR_TEXT "{\"result\":\"500\", \"text\":\"Internal Error\"}"

// 1: the file is complete and its path is in path; 0: a slice was stored and
// the Trying text written (after the head); -1: failed, the Internal Error
// text written (after the head).
int cgi_save_upload(char* path, int size);

// True when dir, with every link followed, is /var, /tmp or lies below one
// of them, and is neither /var/etc nor /var/run nor below them (nor below
// where they really lie, when they are links).
bool upload_dir_allowed(const char* resolved_dir);
