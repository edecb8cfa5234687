#pragma once

// Begins a run unless one is busy: fresh InstallState, field locked, worker and PollTimer started.
void StartInstall();
// Every PollTimer tick: repaint the progress area while the worker runs, when its picture has
// changed; finish the run once it has a result.
void PollInstall();
