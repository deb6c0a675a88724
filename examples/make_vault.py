"""Regenerates the demo vault (demo.vesk) and its key (demo.key).

Uses the test suite's independent vault writer: the real `age` program
encrypts, hashlib/blake3 make the MAC, cryptography signs.
"""
import os
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "python"))

from support import vaultlib  # noqa: E402
from support.vaults import Secret, VaultSpec, age_keygen, write_vault  # noqa: E402


def main():
    key_text, me = age_keygen()
    _, teammate = age_keygen()
    signing_key = vaultlib.ed25519_key(os.urandom(32))
    signer = vaultlib.ssh_ed25519_line(signing_key, "release@demo")
    spec = VaultSpec(
        recipients=[me, teammate, signer],
        policy=["ci"],
        groups={"ops": [me]},
        signer=signer,
        signing_key=signing_key,
        secrets={
            "DB_URL": Secret(shared="postgres://app:s3cret@db.internal:5432/app",
                             description="Primary database", tags=["db"]),
            "API_TOKEN": Secret(shared="tok_shared_team", scoped={me: "tok_personal_demo"},
                                description="API token; yours overrides the team's", tags=["ci"]),
            "DEPLOY_KEY": Secret(shared="deploy-readonly", grouped={"ops": ("deploy-ops-rw", [me])},
                                 description="Deploy key; ops get write access", tags=["deploy"]),
        },
    )
    write_vault(HERE / "demo.vesk", spec)
    (HERE / "demo.key").write_text(key_text)


if __name__ == "__main__":
    main()
