#pragma once

// What flash programming needs of a progress display, without any toolkit:
// the progress window implements it.
class IProgress {
public:
    virtual ~IProgress() = default;
    // Dispatch every window message that is waiting; never wait for one.
    virtual void pumpMessages() = 0;
    // Move the bar on by n.
    virtual void advance(int n) = 0;
};
