# The layers of src/, lowest first, and the folders each may include. A folder includes only
# folders below it; the core (everything before ui/) includes no Qt header. The build checks
# every #include of src/, tests/, bench/, tools/ and server/ against this table
# (check_layers.cmake).
set(OSTAVEL_CORE_FOLDERS platform protocol media config capture relay alarm)
set(OSTAVEL_UI_FOLDERS ui/desktop ui/controls ui/templates ui/dialogs ui/app)

set(OSTAVEL_MAY_INCLUDE_platform "")
set(OSTAVEL_MAY_INCLUDE_protocol "")
set(OSTAVEL_MAY_INCLUDE_media platform)
set(OSTAVEL_MAY_INCLUDE_config platform)
set(OSTAVEL_MAY_INCLUDE_capture platform media)
set(OSTAVEL_MAY_INCLUDE_relay platform protocol media config)
set(OSTAVEL_MAY_INCLUDE_alarm platform media config relay)
set(OSTAVEL_MAY_INCLUDE_ui/desktop platform)
set(OSTAVEL_MAY_INCLUDE_ui/controls "")
set(OSTAVEL_MAY_INCLUDE_ui/templates platform ui/desktop ui/controls)
set(OSTAVEL_MAY_INCLUDE_ui/dialogs platform config ui/desktop ui/controls ui/templates)
set(OSTAVEL_MAY_INCLUDE_ui/app ${OSTAVEL_CORE_FOLDERS} ui/desktop ui/controls ui/templates
                                ui/dialogs)

# Outside src/: the relay programs and the benchmarks use the core only; a test folder what
# the folder it mirrors may, plus what it needs to set a scene.
set(OSTAVEL_MAY_INCLUDE_server ${OSTAVEL_CORE_FOLDERS})
set(OSTAVEL_MAY_INCLUDE_tools ${OSTAVEL_CORE_FOLDERS})
set(OSTAVEL_MAY_INCLUDE_bench ${OSTAVEL_CORE_FOLDERS})
set(OSTAVEL_MAY_INCLUDE_tests/support ${OSTAVEL_CORE_FOLDERS})
set(OSTAVEL_MAY_INCLUDE_tests/e2e ${OSTAVEL_CORE_FOLDERS} ${OSTAVEL_UI_FOLDERS})
# The encoder is shown to ignore the configured quality, and measured on the demo scene.
set(OSTAVEL_TESTS_ALSO_media config capture)
# The test send goes through a real relay session.
set(OSTAVEL_TESTS_ALSO_ui/dialogs relay)
