#pragma once
// The one pause of the client's fixed waits (let a page render, gaps between notes, login polling).
// TARNWICKET_PAUSE_SCALE (a decimal, default 1) multiplies every such wait, so tests run the real code
// paths against fixture sites in seconds.
namespace tarnwicket::util {

// The current scale (read at each call: tests change it per case). Negative or malformed reads as 1.
double pause_scale();
// A wait limit of `seconds` as the scale makes it.
double scaled_wait(double seconds);
// Sleeps `seconds` × the scale.
void pause_for(double seconds);

}  // namespace tarnwicket::util
