# The layers of src/ and server/, lowest first, and the folders each may include. A folder
# includes only folders below it; the core (everything before ui/) includes no Qt header. The
# build checks every #include of src/, tests/, bench/, tools/ and server/ against this table
# (check_layers.cmake).
set(OSTAVEL_CORE_FOLDERS platform protocol media config frames capture link alarm)
set(OSTAVEL_UI_FOLDERS ui/desktop ui/controls ui/templates ui/dialogs ui/app)

set(OSTAVEL_MAY_INCLUDE_platform "")
set(OSTAVEL_MAY_INCLUDE_protocol "")
set(OSTAVEL_MAY_INCLUDE_media platform)
set(OSTAVEL_MAY_INCLUDE_config platform)
set(OSTAVEL_MAY_INCLUDE_capture platform media)
set(OSTAVEL_MAY_INCLUDE_frames platform)
set(OSTAVEL_MAY_INCLUDE_link platform protocol media config frames)
set(OSTAVEL_MAY_INCLUDE_alarm platform media frames)
set(OSTAVEL_MAY_INCLUDE_ui/desktop platform)
set(OSTAVEL_MAY_INCLUDE_ui/controls "")
set(OSTAVEL_MAY_INCLUDE_ui/templates platform ui/desktop ui/controls)
set(OSTAVEL_MAY_INCLUDE_ui/dialogs platform config ui/desktop ui/controls ui/templates)
set(OSTAVEL_MAY_INCLUDE_ui/app ${OSTAVEL_CORE_FOLDERS} ui/desktop ui/controls ui/templates
                                ui/dialogs)

# The layers of server/ (ostavel-relay), lowest first, included as "hub/local_hub.h": their
# names differ from src/'s. Below them only the record codec, the Linux layer and the media.
set(OSTAVEL_SERVER_FOLDERS server/common server/store server/hub server/mail server/camera
                           server/web server/cluster server/app)
set(OSTAVEL_MAY_INCLUDE_server/common platform)
set(OSTAVEL_MAY_INCLUDE_server/store platform protocol server/common)
set(OSTAVEL_MAY_INCLUDE_server/hub platform protocol server/common)
set(OSTAVEL_MAY_INCLUDE_server/mail platform protocol server/common server/store)
set(OSTAVEL_MAY_INCLUDE_server/camera platform protocol server/common server/store server/hub)
set(OSTAVEL_MAY_INCLUDE_server/web platform protocol media server/common server/store server/hub
                                   server/mail)
set(OSTAVEL_MAY_INCLUDE_server/cluster platform protocol server/common server/store server/hub
                                       server/mail)
set(OSTAVEL_MAY_INCLUDE_server/app platform protocol media server/common server/store
                                   server/hub server/mail server/camera server/web server/cluster)

# Outside src/ and server/: the tools and the benchmarks use the core only (the relay's
# benchmarks the relay too); a test folder what the folder it mirrors may, plus what it needs
# to set a scene.
set(OSTAVEL_MAY_INCLUDE_tools ${OSTAVEL_CORE_FOLDERS})
set(OSTAVEL_MAY_INCLUDE_bench ${OSTAVEL_CORE_FOLDERS} ${OSTAVEL_SERVER_FOLDERS})
set(OSTAVEL_MAY_INCLUDE_tests/support ${OSTAVEL_CORE_FOLDERS})
set(OSTAVEL_MAY_INCLUDE_tests/e2e ${OSTAVEL_CORE_FOLDERS} ${OSTAVEL_UI_FOLDERS})
# The encoder is shown to ignore the configured quality, and measured on the demo scene.
set(OSTAVEL_TESTS_ALSO_media config capture)
# The test send goes through a real relay session.
set(OSTAVEL_TESTS_ALSO_ui/dialogs link frames)
# The relay's tests start the whole relay; the end-to-end test clicks the camera's settings.
set(OSTAVEL_MAY_INCLUDE_tests/server ${OSTAVEL_CORE_FOLDERS} ${OSTAVEL_SERVER_FOLDERS} ui/templates)
