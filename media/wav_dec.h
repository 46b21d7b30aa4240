// WAV decoding into pcm_data_fifo: 16-bit PCM (format 1) copied, G.711
// A-law (format 6) expanded; any other format is refused. Runs on its
// caller's thread (the bus receive thread or the main loop) to the end of the
// file or the first frame the FIFO refuses, and never waits for the playback
// thread.
#pragma once

// Decodes path into pcm_data_fifo in 320-byte frames, up to the first frame
// that does not fit, then six silent frames. 0 when the header was read
// (whatever its format), -1 when the file cannot be opened, is no regular
// file or its header cannot be read, 1 when the position after the chunk
// walk cannot be read.
int tamzu_dec_wav(const char* path);

// A thread that names itself, logs and ends; nothing calls it.
int dec_wav_thread_create(void);
