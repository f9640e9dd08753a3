# Stands in for the end-to-end test of the panel when the tools it needs were
# not found at configure time: the test fails and says what is missing,
# rather than vanishing from the run.
message(FATAL_ERROR "level_panel_e2e cannot run: ${MISSING} not found when this build was configured. "
                    "Install them (tools/install-deps.sh) and configure again.")
