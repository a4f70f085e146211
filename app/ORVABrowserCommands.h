#pragma once
// The agent's one-shot switches about browsers and its start-up duties towards them:
//   orvadesk --trust-browsers     the local CA into every browser database found
//   orvadesk --untrust-browsers   out of them again, exactly what was added
//   orvadesk --doctor             the report of CORVADoctor (exit 0 without problems)
#include <cstdint>

// Runs the switch and returns the exit code, or -1 when `arg` is none of them.
int OrvaRunBrowserSwitch(const char* arg);

// Once the service listens: announces the agent to local clients, adds the CA to browser
// databases that miss it (first start of a user, a new CA, a new profile), and says once
// when PIN questions cannot be asked (no display, no ORVADESK_UI_SCRIPT).
void OrvaAgentServing(uint16_t usPort, bool bHasDisplay);
// When the agent stops.
void OrvaAgentStopping();
