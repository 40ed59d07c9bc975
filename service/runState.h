// The process-wide run state that every long-lived activity watches (0 running, 1 stop requested, 2 setup
// finished: restart with the configuration setup wrote; any value but 0 means the server is stopping) and the
// counter that marks the first views after setup mode. Plain atomic loads and stores; nothing here blocks.
#pragma once

int getRunState();
void setRunState(int value);

// 1 once the server restarted with the configuration setup mode wrote; the summary page counts its notices up
// from there and clears it when a source connects.
int getSetupCompleted();
void setSetupCompleted(int value);
// One Server Summary view as one atomic step on that counter: a view that shows streams sets it to 0; one
// without streams raises a 1 or 2 by one. True when this view shows the setup notice (no streams, and the
// counter was 1 or 2), so two pages built at once never both count the same raise.
bool countSummaryView(bool streamsShown);
