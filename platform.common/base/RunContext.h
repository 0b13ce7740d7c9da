#pragma once
// What the parts below the run (documents, downloads, patches, unpacking) need from the run
// in progress: whether it was cancelled, where the progress value goes, and the pool whose
// cancel stops every transfer. The run registers itself here, so those parts never include
// the run; with no run registered nothing is cancelled and progress goes nowhere.
#include "CancelObj.h"

namespace Launcher {

class RunContext : public _Util::CCancelObj::Pool {
public:
    virtual bool isCanceled() const = 0;
    virtual void onUpdateProgress(float progress) = 0;

    // The registered run, or null.
    static RunContext* current();

protected:
    static void setCurrent(RunContext* run);
    // Unregisters `run` if it is the registered one; true when it was.
    static bool clearCurrent(RunContext* run);
};

// For code without a reference to the run.
bool isCanceled();
void UpdateMainProgress(float progress);

} // namespace Launcher
