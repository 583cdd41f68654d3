# Every program linking tq_i18n takes the object that installs the character-set hooks into the
# support library at start-up, even when it names no symbol of it.
target_link_options(tq_i18n INTERFACE "LINKER:--undefined=tq_i18n_installed")
