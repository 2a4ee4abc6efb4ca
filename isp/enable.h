// The programming-enable handshake with which every fuse and flash run
// begins: SCK low, a low-high-low pulse on RESET, the first three bytes of
// Programming Enable, and the echo test. One attempt, no retry.
#pragma once

namespace isp {

// The window's "process pending messages" call (the installed seams'
// message pump). Runs are long and the window only stays alive at a few
// fixed points; those points call ProcessMessages.
void ProcessMessages();

// Runs the sequence and returns the echo test: true when the byte clocked
// in with the third byte (left in IspReadByte) is 0x53. False, with
// IspStopped set, when an adapter call failed: the sequence makes no call
// after it. The fourth byte of Programming Enable is left to the caller.
bool EnableSequence();

} // namespace isp
