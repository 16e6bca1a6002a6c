// sv_send_workers.h - worker threads for the per-client work of the send path
// that runs no game code and touches only the client's own records.
#pragma once

// The threads, the server's own included: 0 sizes them from the machine's
// processors (the default); 1 runs every job on the calling thread.
void SV_SetSendWorkers(int count);
int SV_SendWorkers();
// Runs job(i) for every i in [0, count) over the workers and the calling
// thread; returns when every job has run. The jobs must not throw.
void SV_RunSendJobs(int count, void (*job)(int));
// Ends the threads (they start again when needed).
void SV_StopSendWorkers();
