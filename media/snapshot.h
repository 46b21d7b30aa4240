// Snapshots: one JPEG picture of the camera in "/tmp/vi_tmp.jpg", reported to
// the user-interface process as "/ui/move/result" (a person hit, with its box)
// or "/ui/k420/vi/snapshot" (a command). One snapshot at a time.
#pragma once

#include <atomic>
#include <cstdint>

#define SNAPSHOT_PATH "/tmp/vi_tmp.jpg"
#define SNAPSHOT_MOVE_URL "/ui/move/result"
#define SNAPSHOT_COMMAND_URL "/ui/k420/vi/snapshot"

// Box of a person in pixels of the 1280 x 720 picture (left, top, width,
// height) and the confidence in thousandths.
struct person_box_t {
    int32_t x;
    int32_t y;
    int32_t w;
    int32_t h;
    int32_t confidence;
};

// Report state written by person detection: the box of the person examined
// last, and the mark of a hit whose snapshot is under way. The snapshot
// clears the mark when it ends, reported or not.
extern person_box_t person_box;
extern std::atomic<int> motion_detected;

// Runs one snapshot on a thread of its own and waits for it; returns 0 after
// the wait. hit null: a command snapshot, always reported as
// "/ui/k420/vi/snapshot"; otherwise the report of that person hit.
int snapshot_thread_create(const person_box_t* hit = nullptr);

// Body of a report: the move report of hit, or the command report.
const char* snapshot_report_text(const person_box_t* hit, char* out, unsigned size);
