# Takes our module's line out of the machine's preload list ($list, the catalog $catalog):
# only that line goes; every other byte stays as it is: the other lines in their order, the
# ending of the last line, the file's mode and owner. A list that the catalog made for our
# line alone (it did not exist before) goes when nothing else is in it. A failed step (a
# full disk) leaves the list as it was and fails the script, so that dpkg says so.
remove_preload() {
    if [ -f "$list" ] && grep -qxF "$module" "$list"; then
        # The last byte of a list with a final line break reads back as empty text.
        final=yes
        [ -z "$(tail -c 1 "$list")" ] || final=no
        tmp="$(mktemp "$list.vaquor.XXXXXX")"
        trap 'rm -f "$tmp"' EXIT
        VQ_MODULE="$module" VQ_FINAL="$final" awk '
            $0 != ENVIRON["VQ_MODULE"] { if (n++) printf "\n"; printf "%s", $0 }
            END { if (n && ENVIRON["VQ_FINAL"] == "yes") printf "\n" }' "$list" >"$tmp"
        if [ ! -s "$tmp" ] && [ -f "$catalog" ] &&
            grep -qxF "$(printf 'preload\t%s\tcreated' "$module")" "$catalog"; then
            rm -f "$tmp" "$list"
            trap - EXIT
            echo "vaquor: removed $module and $list, which held nothing else"
        else
            chown --reference="$list" "$tmp"
            chmod --reference="$list" "$tmp"
            mv -f "$tmp" "$list"
            trap - EXIT
            echo "vaquor: removed $module from $list"
        fi
    fi
}
