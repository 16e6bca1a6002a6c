// sv_send_workers.h - worker threads for the per-client work of the send path
// that runs no game code and touches only the client's own records.
#pragma once

// The threads, the server's own included: 0 sizes them from the machine's
// processors (the default); 1 runs every job on the calling thread.
void SV_SetSendWorkers(int count);
int SV_SendWorkers();
// A stream of jobs: the workers run job(i) for i = 0, 1, ... as soon as
// SV_AddSendJob hands each over, while the calling thread goes on;
// SV_EndSendJobs runs what no worker took and returns when every job has
// run (without a stream open it does nothing). One stream at a time; the
// jobs must not throw.
void SV_BeginSendJobs(void (*job)(int));
void SV_AddSendJob();
void SV_EndSendJobs();
// Ends the threads (they start again when needed).
void SV_StopSendWorkers();
