/*
 * Defines the single settings record and totals record the whole run shares.
 */
#include "cli/settings.h"

RunSettings runSettings;
RunTotals runTotals;
