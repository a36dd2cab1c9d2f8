"""The console's locale files: six flat JSON objects with the same keys in
the same order, and the same placeholders in every language.

The page replaces {name}-style placeholders by value and shows a missing key
as the key itself, so a key lost in one language or a placeholder translated
by mistake would only show up on screen. These checks read the files from
the source tree; they need no server.
"""
import json
import os
import re

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LOCALES = os.path.join(REPO, "ui", "locales")
LANGUAGES = ["it", "en", "de", "fr", "es", "pt"]

# Every key the page uses, in the order the files keep them.
KEYS = [
    "app_title", "app_subtitle", "srv_build", "ip_server",
    "btn_logout", "gh_latest_ok", "gh_latest_new", "iso_ready_pill",
    "iso_missing_pill", "tftp_on_pill", "tftp_off_pill", "dhcp_auto_pill",
    "dhcp_4011_pill", "dhcp_off_pill", "login_heading", "login_sub",
    "lbl_password", "btn_login", "err_wrong_pwd", "warn_no_iso",
    "tab_clients", "tab_global", "tab_pxe", "tab_logs",
    "clients_heading", "clients_sub", "btn_add_pc", "th_status",
    "th_name", "th_mac", "th_ip_arch", "th_profile",
    "th_pxe", "th_seen", "th_actions", "empty_clients",
    "st_online", "st_offline", "unnamed_pc", "inherited_tag",
    "prof_custom", "prof_default", "last_used_lbl", "never_seen",
    "btn_edit", "btn_delete", "pxe_inherit", "pxe_live",
    "pxe_menu", "pxe_nomodeset", "pxe_install", "global_heading",
    "global_sub", "lbl_topbar_title", "lbl_login_sub", "lbl_def_server",
    "ph_def_server", "lbl_def_domain", "ph_def_domain", "lbl_def_user",
    "ph_def_user", "lbl_kiosk_lang", "lbl_kiosk_kbd", "lbl_def_pxemode",
    "opt_pxe_live", "opt_pxe_menu", "opt_pxe_safe", "opt_pxe_install",
    "lbl_sink_vol", "lbl_src_vol", "lbl_shared_devs", "chk_usb",
    "chk_printers", "chk_sc", "chk_cam", "chk_mic",
    "chk_clear", "chk_allow_lang", "lbl_extra_args", "btn_save_global",
    "usb_box_title", "usb_box_sub", "btn_export_usb", "iso_heading",
    "iso_sub", "lbl_select_iso", "btn_upload_iso", "iso_active_msg",
    "iso_empty_msg", "net_heading", "net_sub", "coexist_msg",
    "lbl_bind_ip", "opt_auto_ip", "opt_virtual", "lbl_proto",
    "opt_proto_http", "opt_proto_tftp", "lbl_new_pwd", "ph_new_pwd",
    "lbl_confirm_pwd", "ph_confirm_pwd", "chk_tftp", "chk_dhcp",
    "chk_clear_pwd", "btn_save_settings", "logs_heading", "logs_sub",
    "logs_empty", "modal_add_title", "modal_edit_title", "lbl_mac",
    "lbl_pc_name", "ph_pc_name", "lbl_hostname", "lbl_pc_pxemode",
    "opt_pxe_inherit", "last_login_stored", "chk_reset_last", "chk_use_custom",
    "ph_inherit_global", "btn_cancel", "btn_save_pc", "toast_global_saved",
    "toast_settings_saved", "toast_pwd_mismatch", "toast_pwd_empty", "toast_select_iso",
    "prog_uploading", "prog_extracting", "toast_iso_ready", "toast_pc_saved",
    "toast_pc_deleted", "confirm_delete_pc", "lbl_http_port", "lbl_admin_port",
    "port_fallback_warn", "err_invalid_ports", "err_same_ports", "err_http_port_busy",
    "err_admin_port_busy", "toast_admin_port_redirect", "chk_allow_server", "chk_allow_domain",
    "chk_allow_net", "chk_allow_bt", "chk_enable_vnc", "chk_vnc_consent",
    "vnc_waiting_consent", "vnc_denied_or_timeout", "lbl_vnc_pwd", "ph_vnc_pwd",
    "btn_show_hide", "btn_vnc", "vnc_tip_open", "vnc_tip_offline",
    "vnc_tip_disabled", "vnc_connecting", "vnc_connected", "vnc_disconnected",
    "vnc_auth_failed", "vnc_view_only", "vnc_ctrl_alt_del", "vnc_fullscreen",
    "vnc_exit_fullscreen", "vnc_close", "err_lock_server_empty", "err_vnc_pwd_empty",
    "lbl_search_clients", "tip_search_clients", "btn_clear_search", "empty_clients_search",
    "search_results_fmt", "th_user", "user_active_now", "user_last_connected",
    "btn_export_usb_iso", "tip_export_usb_iso_ready", "tip_export_usb_iso_missing", "btn_close",
    "chk_audio", "chk_allow_audio", "chk_allow_mic", "lbl_usb_server_ip",
    "tip_usb_server_ip", "lbl_bind_mode", "opt_bind_auto", "opt_bind_manual",
    "lbl_adapters_vlan", "sub_adapters_vlan", "tip_vlan_server", "tip_vlan_domain",
    "err_select_one_nic", "tab_iso", "tab_network", "col_nic_adapter",
    "col_nic_server", "col_nic_domain", "grp_rdp_peripherals", "grp_login_session",
    "grp_user_controls", "chk_force_https", "lbl_filter_group", "opt_all_groups",
    "btn_group_wol", "btn_group_reset", "lbl_pc_group", "tip_pc_group",
    "backup_heading", "backup_sub", "btn_export_backup", "btn_import_backup",
    "btn_check_updates", "confirm_group_wol", "confirm_group_reset", "msg_group_wol_ok",
    "msg_group_reset_ok", "confirm_restore_backup", "msg_restore_ok", "msg_checking_updates",
    "msg_updates_found", "msg_updates_none", "msg_updates_unreachable", "tab_groups",
    "groups_heading", "groups_sub", "btn_add_group", "th_group_name",
    "th_group_desc", "th_group_pcs", "opt_no_group", "lbl_group_name",
    "lbl_group_desc", "tip_group_desc", "lbl_group_pxemode", "btn_save_group",
    "tip_group_wol", "tip_group_reset", "prof_group_lbl", "empty_groups",
    "modal_add_group_title", "modal_edit_group_title", "err_group_name_empty", "msg_group_saved",
    "confirm_delete_group", "confirm_delete_group_with_pcs", "msg_group_deleted", "srv_upd_ok",
    "srv_upd_new", "iso_upd_ok", "iso_upd_new", "chk_use_custom_group",
    "tab_maintenance", "chk_allow_display", "lbl_rd_gateway", "tip_rd_gateway",
]

# The keys that carry placeholders; every other text carries none.
PLACEHOLDERS = {
    "srv_build": {"ver"},
    "ip_server": {"ip"},
    "gh_latest_ok": {"ver"},
    "gh_latest_new": {"ver"},
    "iso_ready_pill": {"ver"},
    "last_used_lbl": {"val"},
    "iso_active_msg": {"name", "ver", "date"},
    "iso_empty_msg": {"dir"},
    "opt_auto_ip": {"ip"},
    "modal_edit_title": {"mac"},
    "last_login_stored": {"srv", "dom", "usr"},
    "prog_uploading": {"pct"},
    "toast_iso_ready": {"ver"},
    "confirm_delete_pc": {"mac"},
    "port_fallback_warn": {"kind", "cfg", "act"},
    "err_http_port_busy": {"port"},
    "err_admin_port_busy": {"port"},
    "toast_admin_port_redirect": {"port"},
    "search_results_fmt": {"shown", "total"},
    "confirm_group_wol": {"group"},
    "confirm_group_reset": {"group"},
    "msg_group_wol_ok": {"group", "count"},
    "msg_group_reset_ok": {"group", "count"},
    "msg_restore_ok": {"count"},
    "msg_updates_found": {"ver"},
    "msg_updates_none": {"ver"},
    "prof_group_lbl": {"group"},
    "modal_edit_group_title": {"name"},
    "msg_group_saved": {"name"},
    "confirm_delete_group": {"name"},
    "confirm_delete_group_with_pcs": {"name", "count"},
    "msg_group_deleted": {"name", "count"},
    "srv_upd_ok": {"ver"},
    "srv_upd_new": {"ver"},
    "iso_upd_ok": {"ver"},
    "iso_upd_new": {"ver"},
}

PLACEHOLDER_RE = re.compile(r"\{([A-Za-z_][A-Za-z0-9_]*)\}")


def load_pairs(lang, prefix=""):
    """The file's (key, value) pairs in file order, refusing duplicate keys."""
    path = os.path.join(LOCALES, prefix + lang + ".json")
    with open(path, "rb") as f:
        raw = f.read()
    text = raw.decode("utf-8")  # strict: a bad byte fails the test
    pairs = json.loads(text, object_pairs_hook=lambda p: p)
    assert isinstance(pairs, list), f"{lang}.json is not one JSON object"
    return pairs


def test_key_table_itself():
    assert len(KEYS) == 256
    assert len(set(KEYS)) == len(KEYS)
    assert set(PLACEHOLDERS) <= set(KEYS)


def test_only_the_six_languages():
    names = sorted(os.listdir(LOCALES))
    assert names == sorted([lang + ".json" for lang in LANGUAGES] + ["ext-" + lang + ".json" for lang in LANGUAGES])


@pytest.mark.parametrize("lang", LANGUAGES)
def test_keys_in_order_and_flat_strings(lang):
    pairs = load_pairs(lang)
    keys = [k for k, _ in pairs]
    dupes = sorted({k for k in keys if keys.count(k) > 1})
    assert not dupes, f"{lang}.json repeats keys {dupes}"
    missing = [k for k in KEYS if k not in keys]
    extra = [k for k in keys if k not in KEYS]
    assert not missing and not extra, f"{lang}.json: missing {missing}, unknown {extra}"
    assert keys == KEYS, f"{lang}.json keeps the keys in another order"
    for k, v in pairs:
        assert isinstance(v, str), f"{lang}.json: {k} is not a string"
        assert v.strip(), f"{lang}.json: {k} is empty"
        assert v == v.strip(), f"{lang}.json: {k} has surrounding blanks"


@pytest.mark.parametrize("lang", LANGUAGES)
def test_placeholders(lang):
    for k, v in load_pairs(lang):
        found = PLACEHOLDER_RE.findall(v)
        want = PLACEHOLDERS.get(k, [])
        assert sorted(set(found)) == sorted(want), (
            f"{lang}.json: {k} has placeholders {found}, expected {want}: {v!r}")
        # A brace that is not part of a placeholder is a typo such as "{ver".
        rest = PLACEHOLDER_RE.sub("", v)
        assert "{" not in rest and "}" not in rest, f"{lang}.json: {k} has a stray brace: {v!r}"


@pytest.mark.parametrize("lang", [l for l in LANGUAGES if l != "it"])
def test_translated(lang):
    """Each language is a translation, not a copy of the Italian file: most
    texts differ (short words such as "MAC" or "Online" may coincide)."""
    it = dict(load_pairs("it"))
    other = dict(load_pairs(lang))
    same = [k for k in KEYS if it[k] == other[k]]
    assert len(same) < len(KEYS) // 5, f"{lang}.json: {len(same)} texts equal the Italian ones"


# The texts of the page's later features: one extension file per language
# ("ext-" + code), with the same keys in the same order in every language,
# none of them a key of the base files, and each placeholder the same in
# every language.
def ext_keys(lang):
    return [k for k, _ in load_pairs(lang, "ext-")]


@pytest.mark.parametrize("lang", LANGUAGES)
def test_extension_files_match_the_italian_one(lang):
    pairs = load_pairs(lang, "ext-")
    keys = [k for k, _ in pairs]
    assert keys == ext_keys("it"), f"ext-{lang}.json keeps other keys or another order"
    assert len(set(keys)) == len(keys)
    assert not set(keys) & set(KEYS), "an extension key repeats a base key"
    it = dict(load_pairs("it", "ext-"))
    for k, v in pairs:
        assert isinstance(v, str) and v.strip() and v == v.strip(), f"ext-{lang}.json: {k}"
        assert sorted(set(PLACEHOLDER_RE.findall(v))) == sorted(set(PLACEHOLDER_RE.findall(it[k]))), \
            f"ext-{lang}.json: {k} has other placeholders than the Italian text"
        assert "{" not in PLACEHOLDER_RE.sub("", v), f"ext-{lang}.json: {k} has a stray brace"
    if lang != "it":
        same = [k for k, v in pairs if v == it[k]]
        assert len(same) < len(keys) // 5, f"ext-{lang}.json: {len(same)} texts equal the Italian ones"


def test_every_key_the_page_names_has_a_text():
    """Keys the page names literally (t('key') and data-i18n attributes)
    and the ones it builds from a prefix exist in the base or extension
    files, so no text shows as its key name."""
    with open(os.path.join(REPO, "ui", "index.html"), encoding="utf-8") as f:
        page = f.read()
    named = set(re.findall(r"\bt\('([a-z0-9_]+)'", page))
    named |= set(re.findall(r'data-i18n(?:-title|-ph)?="([a-z0-9_]+)"', page))
    named |= set(re.findall(r"'((?:err|confirm|msg)_[a-z0-9_]+)'", page))
    named |= {"csv_act_create", "csv_act_update", "csv_act_unchanged"}
    known = set(KEYS) | set(ext_keys("it"))
    assert sorted(k for k in named - known if not k.endswith('_')) == []
