# Writes the four deployment files for the install prefix PREFIX below the folder OUT as they lie under the
# prefix: lib/systemd/system, lib/systemd/user, lib/sysusers.d and lib/tmpfiles.d. Run at configure time
# (for the tests) and at install time (so that `cmake --install --prefix` gets its own prefix).
set(KIVANTO_BINDIR "${PREFIX}/bin")
set(here "${CMAKE_CURRENT_LIST_DIR}")
configure_file("${here}/kivanto.service.in" "${OUT}/lib/systemd/system/kivanto.service" @ONLY)
configure_file("${here}/kivanto-client.service.in" "${OUT}/lib/systemd/user/kivanto-client.service" @ONLY)
configure_file("${here}/kivanto.sysusers" "${OUT}/lib/sysusers.d/kivanto.conf" COPYONLY)
configure_file("${here}/kivanto.tmpfiles" "${OUT}/lib/tmpfiles.d/kivanto.conf" COPYONLY)
