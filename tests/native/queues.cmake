# Message-queue timing and library-OS extension tests: postrate, queuebirth, postkeep, birthkeep, cagemaker.
