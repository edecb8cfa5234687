#pragma once

// Begins a run unless one is busy: fresh InstallState, field locked, worker and PollTimer started.
void StartInstall();
// Every PollTimer tick: repaint while the worker runs; finish the run once it has a result.
void PollInstall();
